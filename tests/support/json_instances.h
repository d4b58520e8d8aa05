// The members of the JSON document type are compiled once for the test code, in
// json_instances.cpp, instead of in every test unit that calls them: the test code's precompiled
// header holds this declaration. Member templates (get<T>, value(), the typed constructors) are
// still instantiated where they are used.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
