/*
 * Draws a 40-column percentage bar on stderr. The constructor decides once whether drawing happens
 * at all. advance adds units and redraws only when the whole percent changes. finish, which the
 * destructor also runs, blanks the line so that later output starts on a clean line.
 */
#include "ProgressBar.h"

#include <algorithm>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <io.h>
#define TOVEL_ISATTY _isatty
#define TOVEL_FILENO _fileno
#else
#include <unistd.h>
#define TOVEL_ISATTY isatty
#define TOVEL_FILENO fileno
#endif

namespace tovel::tools
{

ProgressBar::ProgressBar(int64_t totalUnits)
    : total(std::max<int64_t>(totalUnits, 1)), enabled(totalUnits >= 0 && TOVEL_ISATTY(TOVEL_FILENO(stderr)) != 0)
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::advance(int64_t units)
{
    done = std::min(total, done + units);
    const auto percent = static_cast<int>(done * 100 / total);
    if (!enabled || percent == shown)
        return;
    shown = percent;
    constexpr int kWidth = 40;
    // The total is held to at least 1, so the division never meets zero; for example, 3 units done
    // of 8 gives 37 percent and 37 * 40 / 100 = 14 filled columns.
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent);
    std::fflush(stderr);
}

void ProgressBar::finish()
{
    if (enabled && shown >= 0)
    {
        std::fprintf(stderr, "\r%60s\r", "");
        std::fflush(stderr);
    }
    shown = -1;
}

} // namespace tovel::tools
