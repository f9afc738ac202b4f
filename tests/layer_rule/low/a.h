#pragma once

#include <string>

#include "high/b.h"
#include "low/c.h"
