// Nothing: the layering check's fixture only configures.
