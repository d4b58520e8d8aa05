// Dotted version numbers: "1.10" > "1.9", "1.2" == "1.2.0", suffixes after '-' and '+' ignored.
#pragma once

#include <string>
#include <vector>

namespace xk {

// Drops everything from the first '+', then from the first '-', splits at '.'; each part reads as a
// decimal int like std::stoi (leading blanks and a sign accepted, trailing text ignored), 0 when it
// has no leading number or leaves the 32-bit range. A trailing '.' gives no extra element.
std::vector<int> parseVersion(const std::string& text);

// -1 when a < b, 0 when equal, 1 when a > b; missing elements count as 0.
int compareVersions(const std::string& a, const std::string& b);

// False when latest is empty; true when current is empty; otherwise latest > current.
bool isNewerVersion(const std::string& latest, const std::string& current);

}  // namespace xk
