#pragma once

// Word error rate of a transcript against its reference: the word-level edit distance over the
// reference's length, one row at a time. An empty reference counts as all wrong, so that a
// missing reference never passes for a perfect transcript. Splitting text into words is the
// caller's: what counts as a word (case, markers, fillers) depends on the engine under test.

#include <algorithm>
#include <string>
#include <vector>

namespace rasr_test {

inline double wordErrorRate(const std::vector<std::string>& ref,
                            const std::vector<std::string>& hyp) {
    if (ref.empty()) return 1.0;
    std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= hyp.size(); ++j) {
            cur[j] = std::min(
                {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        }
        prev.swap(cur);
    }
    return static_cast<double>(prev[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace rasr_test
