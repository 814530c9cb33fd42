// druvel/roundrobin: the load balancers at the end of every backend's chain. RoundRobin picks a
// server per request by interleaved weighted round robin, optionally pinned by a cookie
// (StickySession); Rebalancer drives one through balancerHandler and shifts its weights by the
// servers' 5xx share. The backend chain builds them; health checks drive either through
// BalancerHandler.
#pragma once

#include "druvel/roundrobin/rebalancer.h"
#include "druvel/roundrobin/round_robin.h"
#include "druvel/roundrobin/sticky_session.h"
