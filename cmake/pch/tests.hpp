// The test framework, precompiled once for every test source (see
// cmake/ZzPch.cmake).
#pragma once

#include <gtest/gtest.h>
