// An argv for code that scans the command line.
#pragma once

#include <string>
#include <vector>

// An argv of its own, "wrex" first, whose texts outlive the scanner's
// pointers into them.
class CommandLine {
 public:
  explicit CommandLine(const std::vector<const char*>& words) {
    texts_.push_back("wrex");
    texts_.insert(texts_.end(), words.begin(), words.end());
    for (std::string& text : texts_) {
      pointers_.push_back(&text[0]);
    }
    pointers_.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int argc() const {
    return static_cast<int>(texts_.size());
  }
  char* const* argv() {
    return pointers_.data();
  }
  const char* at(int index) const {
    return pointers_[static_cast<std::size_t>(index)];
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};
