// In-memory request metrics over sliding windows: rolling counters, ratio counters, latency
// histograms and the round-trip metrics that the circuit breaker and the rebalancer read.
#pragma once

#include "druvel/memmetrics/anomaly.h"
#include "druvel/memmetrics/counter.h"
#include "druvel/memmetrics/histogram.h"
#include "druvel/memmetrics/ratio.h"
#include "druvel/memmetrics/roundtrip.h"
