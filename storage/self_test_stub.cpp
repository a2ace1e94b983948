// storage/self_test_stub.cpp — placeholder until the self-test is built: reports nothing as passed.
#include "storage/self_test.h"

SelfTestResult run_security_self_test(const std::string&) { return SelfTestResult{}; }
