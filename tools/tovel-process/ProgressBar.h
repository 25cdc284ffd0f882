#pragma once

#include <cstdint>

namespace tovel::tools
{

// A one-line bar on stderr, drawn only when stderr is a terminal and the total is known.
class ProgressBar
{
public:
    // `totalUnits` below 0: the total is not known, and nothing is drawn.
    explicit ProgressBar(int64_t totalUnits);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void advance(int64_t units);
    // Clears the bar from the terminal.
    void finish();

private:
    int64_t total;
    int64_t done = 0;
    int shown = -1;
    bool enabled;
};

} // namespace tovel::tools
