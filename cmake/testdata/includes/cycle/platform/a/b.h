#pragma once

#include "platform/a/a.h"
