// Cards and their compute processes, read from nvidia-smi's CSV queries.
#include <filesystem>
#include <set>
#include <system_error>

#include "core/text.h"
#include "detect/detect.h"
#include "detect/internal/detect_internal.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace gw::detect {
namespace internal {
namespace {

// Finds the card tool, runs it with two queries and turns its comma-separated answers into GPU and
// GPUProcess records. Both queries take the same path: runTool locates the executable and captures
// its output, readCSV splits it into trimmed fields, and a parser picks cells by position, so the
// columns of a query and the indexes in its parser must change together. Failures of the tool or
// the CSV go up as errors, while short rows are skipped and unreadable numbers get a fallback.
// UserApps works on records already parsed and runs nothing.
constexpr std::size_t kMaxToolOutput = 4u << 20;
constexpr const char* kFixedPath = "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";

// A candidate outside PATH counts only when it exists and is no folder.
bool isFileCandidate(const std::string& path) {
  // The error_code overload reports trouble through ec instead of throwing, so a path that cannot
  // be inspected is just not a candidate.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

Result<std::string> runTool(const Context& ctx, const std::vector<std::string>& args) {
  GW_ASSIGN_OR_RETURN(const std::string path, nvidiaSMI());
  platform::ProcessOptions options;
  // 4u << 20 is 4 × 1,048,576 = 4,194,304 bytes.
  options.max_output = kMaxToolOutput;
  options.hide_window = true;  // CREATE_NO_WINDOW and a hidden window on Windows
  return platform::RunOutput(ctx, path, args, options);
}

// Line breaks are left out on purpose: skipping them before a field would run past the end of a
// record and join two rows.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::string> nvidiaSMI() {
  if (auto found = platform::LookPath("nvidia-smi"); found.has_value()) return *found;
  if (auto root = platform::GetEnv("SystemRoot"); root.has_value() && !root->empty()) {
    const std::string candidate = platform::JoinPath(platform::JoinPath(*root, "System32"), "nvidia-smi.exe");
    if (isFileCandidate(candidate)) return candidate;
  }
  if (isFileCandidate(kFixedPath)) return std::string(kFixedPath);
  return Error("nvidia-smi introuvable", ErrorKind::NotFound);
}

Result<std::vector<std::vector<std::string>>> readCSV(std::string_view input) {
  const std::string_view s = text::TrimSpace(input);
  const std::size_t n = s.size();
  std::vector<std::vector<std::string>> records;
  std::size_t pos = 0;
  int line = 1;
  std::size_t line_start = 0;
  const auto quoteError = [&](int record_line) {
    const int column = static_cast<int>(pos - line_start) + 1;
    std::string where = record_line != line ? text::Sprintf("record on line %d; ", record_line) : std::string();
    return Error(where + text::Sprintf("parse error on line %d, column %d: extraneous or missing \" in quoted-field",
                                       line, column));
  };
  while (pos < n) {
    // Empty lines hold no record.
    if (s[pos] == '\n' || (s[pos] == '\r' && pos + 1 < n && s[pos + 1] == '\n')) {
      pos += s[pos] == '\r' ? 2 : 1;
      ++line;
      line_start = pos;
      continue;
    }
    // Kept apart from line, which moves on when a quoted field contains line breaks.
    const int record_line = line;
    std::vector<std::string> fields;
    while (true) {
      while (pos < n && isBlank(s[pos])) ++pos;
      std::string field;
      if (pos < n && s[pos] == '"') {
        ++pos;
        while (true) {
          if (pos >= n) return quoteError(record_line);
          const char c = s[pos];
          if (c == '"') {
            // A doubled quote inside quotes stands for one: "a""b" yields a"b.
            if (pos + 1 < n && s[pos + 1] == '"') {
              field.push_back('"');
              pos += 2;
              continue;
            }
            ++pos;
            // After the closing quote only a comma, a line break or the end may follow; even a
            // space there fails the whole text.
            const bool at_end = pos >= n || s[pos] == ',' || s[pos] == '\n' ||
                                (s[pos] == '\r' && pos + 1 < n && s[pos + 1] == '\n');
            if (!at_end) return quoteError(record_line);
            break;
          }
          if (c == '\r' && pos + 1 < n && s[pos + 1] == '\n') {
            field.push_back('\n');
            pos += 2;
            ++line;
            line_start = pos;
          } else {
            if (c == '\n') {
              ++line;
              // pos still stands on the line break here, so the new line starts one byte further.
              line_start = pos + 1;
            }
            field.push_back(c);
            ++pos;
          }
        }
      } else {
        std::size_t end = pos;
        while (end < n && s[end] != ',' && s[end] != '\n') ++end;
        std::string_view raw = s.substr(pos, end - pos);
        if (end < n && s[end] == '\n' && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // In the line x, ab"c the field starts at offset 3 and the quote lies 2 further, so the
        // error names column 6.
        if (const auto quote = raw.find('"'); quote != std::string_view::npos) {
          pos += quote;
          const int column = static_cast<int>(pos - line_start) + 1;
          return Error(text::Sprintf("parse error on line %d, column %d: bare \" in non-quoted-field", line, column));
        }
        field.assign(raw);
        pos = end;
      }
      fields.emplace_back(text::TrimSpace(field));
      if (pos < n && s[pos] == ',') {
        // A comma promises another field, so a trailing one adds an empty field.
        ++pos;
        continue;
      }
      // Needed only after a quoted field; an unquoted one already stops at the line feed itself.
      if (pos < n && s[pos] == '\r') ++pos;
      if (pos < n && s[pos] == '\n') {
        ++pos;
        ++line;
        line_start = pos;
      }
      break;
    }
    records.push_back(std::move(fields));
  }
  return records;
}

std::int64_t atoi(std::string_view field) {
  auto v = text::ParseInt(text::TrimSpace(field));
  return v.has_value() ? *v : 0;
}

Result<std::vector<GPU>> parseGPUs(std::string_view output) {
  GW_ASSIGN_OR_RETURN(const auto records, readCSV(output));
  std::vector<GPU> gpus;
  for (const auto& r : records) {
    if (r.size() < 6) continue;
    GPU g;
    g.index = atoi(r[0]);
    g.name = r[1];
    g.memory_total = atoi(r[2]);
    g.memory_used = atoi(r[3]);
    // Tells a measured 0 from a cell that was no number, since atoi gives 0 for both.
    g.used_known = text::ParseInt(r[3]).has_value();
    g.utilization = atoi(r[4]);
    g.driver = r[5];
    gpus.push_back(std::move(g));
  }
  return gpus;
}

Result<std::vector<GPUProcess>> parseGPUProcesses(std::string_view output) {
  GW_ASSIGN_OR_RETURN(const auto records, readCSV(output));
  std::vector<GPUProcess> processes;
  for (const auto& r : records) {
    if (r.size() < 3) continue;
    GPUProcess p;
    p.pid = atoi(r[0]);
    p.name = r[1];
    // Parsed directly rather than through atoi, whose 0 would hide a failed reading that must
    // become -1.
    auto used = text::ParseInt(r[2]);
    p.used_memory = used.has_value() ? *used : -1;
    processes.push_back(std::move(p));
  }
  return processes;
}

}  // namespace internal

Result<std::vector<GPU>> GPUs(const Context& ctx) {
  // Without header and units, the first row is already data and the memory cells are bare numbers
  // that ParseInt can take.
  GW_ASSIGN_OR_RETURN(const std::string out,
                      internal::runTool(ctx, {"--query-gpu=index,name,memory.total,memory.used,utilization.gpu,"
                                              "driver_version",
                                              "--format=csv,noheader,nounits"}));
  return internal::parseGPUs(out);
}

Result<std::vector<GPUProcess>> GPUProcesses(const Context& ctx) {
  GW_ASSIGN_OR_RETURN(const std::string out, internal::runTool(ctx, {"--query-compute-apps=pid,process_name,used_memory",
                                                                     "--format=csv,noheader,nounits"}));
  return internal::parseGPUProcesses(out);
}

std::vector<GPUProcess> UserApps(const std::vector<GPUProcess>& processes) {
  // Compared with a lowercased path, so entries must be lowercase. The separators on both sides
  // limit a match to a whole folder name: C:\Windows\a.exe is dropped, D:\mywindows\a.exe is kept.
  static constexpr std::string_view kSystemParts[] = {"\\windows\\", "\\windowsapps\\", "\\systemapps\\",
                                                      "edgewebview", "\\common files\\"};
  std::vector<GPUProcess> out;
  std::set<std::string> seen;
  for (const auto& p : processes) {
    const std::string lower = text::ToLower(p.name);
    bool system = false;
    for (auto part : kSystemParts) system = system || lower.find(part) != std::string::npos;
    if (system) continue;
    const auto cut = p.name.find_last_of("\\/");
    std::string base = cut == std::string::npos ? p.name : p.name.substr(cut + 1);
    // Two copies of one program in different folders share a base name, so only the first is kept,
    // with its own pid and memory; the others' memory is not added.
    if (!seen.insert(text::ToLower(base)).second) continue;
    GPUProcess kept = p;
    kept.name = std::move(base);
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace gw::detect
