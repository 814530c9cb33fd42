#include "korvane/provider/eureka/provider.h"
