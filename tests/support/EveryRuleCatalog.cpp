/*
 * Pairs a catalogue text with the outcome expected for each resource in it. The two constants are
 * tied together by resource name alone: both hold the same 27 names, so a resource added to,
 * renamed in or dropped from one needs the same change in the other. Nothing here parses the text.
 */
#include "EveryRuleCatalog.h"

namespace ovratest {

const char kEveryRuleCatalog[] = R"({
  /* one resource per rule */
  "num": 3,
  "str": "alpha",
  "no-windows": {"linux": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "windows-null": {"windows": null},
  "windows-array": {"windows": [{"x86": {}}]},
  "entry-null": {"windows": {"x86": null}},
  "entry-array": {"windows": {"x86": ["p"]}},
  "arm-only": {"windows": {"arm64": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "default-only": {"windows": {"default": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "no-engine": {"windows": {"x86": {"runtimeconfig": "r", "resource": ["p"]}}},
  "engine-number": {"windows": {"x86": {"engine": 7, "runtimeconfig": "r", "resource": ["p"]}}},
  "engine-null": {"windows": {"x86": {"engine": null, "runtimeconfig": "r", "resource": ["p"]}}},
  "no-rc": {"windows": {"x86": {"engine": "tnn", "resource": ["p"]}}},
  "rc-null": {"windows": {"x86": {"engine": 7, "runtimeconfig": null, "resource": ["p"]}}},
  "rc-number": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": 1, "resource": ["p"]}}},
  "no-resource": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r"}}},
  "resource-null": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": null}}},
  "resource-object": {"windows": {"x86": {"engine": 5, "runtimeconfig": "r", "resource": {"p": 1}}}},
  "resource-string": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": "p"}}},
  "resource-empty": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": []}}},
  "resource-first-number": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": [1, "p"]}}},
  "cut-short": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p", null, "q"]}}},
  "odd-engine": {"windows": {"x86": {"engine": "", "runtimeconfig": "", "resource": ["p"], "extra": [1]}}},
  "default-bad": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "r", "resource": ["p"]},
                              "default": {"engine": "tnn", "runtimeconfig": "r"}}},
  "default-good": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "r", "resource": ["p"]},
                               "default": {"engine": "tflite", "runtimeconfig": "d", "resource": ["d1", "d2"]}}},
  "": {"windows": {"x86": {"engine": "ncnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "gr\u00fc\u00dfe": {"windows": {"x86": {"engine": "ncnn", "runtimeconfig": "r", "resource": ["p"]}}, "unknown": 1}
})";

// An empty code does not mean a flawless entry: cut-short has null as its second resource item and
// default-bad has a default entry without a resource, yet both count as stored. The last key holds
// the UTF-8 bytes that the JSON escapes decode to; its literal is split before the final e because
// the hex escape would otherwise take that letter as one more digit.
const RuleCodes kEveryRuleCodes = {
    {"num", "not-an-object"},
    {"str", "not-an-object"},
    {"no-windows", "no-platform"},
    {"windows-null", "platform-not-an-object"},
    {"windows-array", "platform-not-an-object"},
    {"entry-null", "entry-not-an-object"},
    {"entry-array", "entry-not-an-object"},
    {"arm-only", "no-architecture-entry"},
    {"default-only", "no-architecture-entry"},
    {"no-engine", "engine-missing"},
    {"engine-number", "engine-not-a-string"},
    {"engine-null", "engine-not-a-string"},
    {"no-rc", "runtimeconfig-missing"},
    {"rc-null", "runtimeconfig-null"}, // presence is checked before types
    {"rc-number", "runtimeconfig-not-a-string"},
    {"no-resource", "resource-missing"},
    {"resource-null", "resource-null"},
    {"resource-object", "resource-not-an-array"},
    {"resource-string", "resource-not-an-array"},
    {"resource-empty", "resource-empty"},
    {"resource-first-number", "resource-first-not-a-string"},
    {"cut-short", ""},
    {"odd-engine", ""},
    {"default-bad", ""},
    {"default-good", ""},
    {"", ""},
    {"gr\xc3\xbc\xc3\x9f" "e", ""},
};

} // namespace ovratest
