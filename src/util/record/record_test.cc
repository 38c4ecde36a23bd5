#include "util/record/record.h"
#include <gtest/gtest.h>
