#include "korvane/provider/dynamodb/provider.h"
