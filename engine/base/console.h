#pragma once
// What the engine prints: whole console lines, and sizes in the one form every summary shows them.
#include <cstdint>
#include <string>
#include <string_view>

namespace salvor {

// One console line: the text and its line end in a single write, so lines never interleave mid-line.
void out_line(std::string_view line);  // standard output
void err_line(std::string_view line);  // standard error

// A name or path from a session or a card (a carved file's name, a folder of hers: anyone's words) as
// one piece of a console line: invalid UTF-8 as U+FFFD and every control character (C0, DEL, C1) as
// '?', so that no name can retitle, clear or move about her terminal, or split a line a reader takes.
std::string shown_name(std::string_view name);

// Bytes in steps of 1024: "1023 B", "1.5 KB", ..., "1024.0 TB".
std::string human_size(uint64_t bytes);

}  // namespace salvor
