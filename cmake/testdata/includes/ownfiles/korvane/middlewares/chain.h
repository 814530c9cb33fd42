/*
 * Defines an empty ChainedHandler, which tracing/span.h pulls in by including this header.
 */
#pragma once

class ChainedHandler {};
