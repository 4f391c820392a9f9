// A catalogue document that breaks every loading rule once, one resource per
// rule (for the x86 architecture), with the rule code each resource is
// skipped by; and stored resources with the oddities lint warns about.
#pragma once

#include <map>
#include <string>

namespace ovratest {

extern const char kEveryRuleCatalog[];

// resource name -> the code of the rule that skips it for x86, "" for stored
using RuleCodes = std::map<std::string, std::string>;
extern const RuleCodes kEveryRuleCodes;

} // namespace ovratest
