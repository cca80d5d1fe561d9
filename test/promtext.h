// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests: every line
// is a comment ("# HELP", "# TYPE" or other), or `name{label="value",...} value [timestamp]`.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qv::testinfra {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromText {
  std::vector<PromSample> samples;
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...
  std::string error;                         // the first line that does not parse, with why

  // The value of the sample with exactly these labels; nullopt when absent.
  std::optional<double> value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  // The value, 0 when absent (a counter series not yet made).
  double valueOr0(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    return value(name, labels).value_or(0);
  }
};

inline PromText ParsePromText(const std::string& text) {
  PromText out;
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)( -?[0-9]+)?)");
  static const std::regex kLabel(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$))re");
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.empty()) continue;
    std::smatch m;
    if (line[0] == '#') {
      if (line.rfind("# TYPE ", 0) == 0) {
        if (!std::regex_match(line, m, kType)) {
          out.error = "line " + std::to_string(n) + ": bad TYPE: " + line;
          return out;
        }
        out.types[m[1]] = m[2];
      }
      continue;
    }
    if (!std::regex_match(line, m, kSample)) {
      out.error = "line " + std::to_string(n) + ": not a sample: " + line;
      return out;
    }
    PromSample s;
    s.name = m[1];
    const std::string labels = m[3];
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), kLabel); it != std::sregex_iterator(); ++it) {
      s.labels[(*it)[1]] = (*it)[2];
    }
    const std::string v = m[4];
    char* end = nullptr;
    if (v == "+Inf") {
      s.value = INFINITY;
    } else if (v == "-Inf") {
      s.value = -INFINITY;
    } else if (v == "NaN") {
      s.value = NAN;
    } else {
      s.value = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') {
        out.error = "line " + std::to_string(n) + ": bad value: " + line;
        return out;
      }
    }
    out.samples.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::testinfra
