// The lenient readers of a run document are in judge/run/run_readers.h; this name stays only for
// the sources written against it before judge/ was split by concern, and goes once none is left.
#pragma once

#include "judge/run/run_readers.h"
