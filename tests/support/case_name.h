#pragma once
// The name generator of parametrised tests whose cases carry a `name`: the test is then
// "Suite/Test.Name/<case name>", the same in every build, where gtest would number the cases.
// gtest accepts letters, digits and '_' in it.
#include <gtest/gtest.h>

#include <string>

namespace testing_support {

struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace testing_support
