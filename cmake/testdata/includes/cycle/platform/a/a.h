#pragma once

#include "platform/a/b.h"
