#include "tool/etw/tracer.h"
