#include "component/ozu/result_code.h"

#include <gtest/gtest.h>
