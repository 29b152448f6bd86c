// The report: text for a person, JSON for a program (schema in docs/scan.md).
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "analyze.h"
#include "events.h"
#include "format.h"

namespace scan {

// The JSON's "schema" field: raised when a field changes meaning or goes away.
constexpr int kJsonSchema = 1;

struct Report {
    std::string path;
    Format format;
    std::string format_name;        // when set, what the file holds instead of format.Name()
    bool format_from_name = false;  // the tap's file name (else flags or a header)
    int64_t from = 0;               // first frame analysed
    int64_t period = 0;             // frames per period used to confirm events; 0 when not known
    Analysis analysis;
    bool analysed = true;  // false when a format_mismatch stopped the analysis
    // What the file held that was not analysed (an empty dump, a trailing partial frame): said
    // in a line each, not faults.
    std::vector<std::string> remarks;
};

// `text` as it goes into the JSON: as it is when it is UTF-8; else each byte that is not part of
// a UTF-8 character as \xHH and each backslash doubled (*escaped set), so that a file name in any
// encoding is written and can be told back.
std::string JsonText(const std::string& text, bool* escaped);

// One line for an event: time, frame, channel, kind, evidence.
std::string EventLine(const Report& report, const Event& event);
void WriteText(const Report& report, std::ostream& out);
nlohmann::json ToJson(const Report& report);
// `path` "-" is stdout. False with the reason on failure.
bool WriteJson(const Report& report, const std::string& path, std::string* error);
// True when any event is a fault (not a note): exit status 1.
bool HasFaults(const Report& report);

}  // namespace scan
