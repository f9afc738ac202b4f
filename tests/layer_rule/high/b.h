#pragma once

#include "low/c.h"
#include "other/d.h"
