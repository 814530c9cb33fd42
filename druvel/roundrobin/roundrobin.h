// druvel/roundrobin: the load balancers at the end of every backend's chain. RoundRobin picks a
// server per request by interleaved weighted round robin, optionally pinned by a cookie
// (StickySession); the backend chain builds them, health checks and the rebalancer drive them
// through BalancerHandler and balancerHandler.
#pragma once

#include "druvel/roundrobin/round_robin.h"
#include "druvel/roundrobin/sticky_session.h"
