// DosLib: the environment reader.
#pragma once
#include <string>

// The variable's value; empty when it is not set or longer than 254 characters (the
// value has to fit a short string with room for its terminating byte).
std::string GetEnvVarP(const char* Name);
std::string GetEnvVar(const std::string& Name);
