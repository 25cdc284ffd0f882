// make-models: writes the model files the project ships, from their settings in
// ModelFiles.h.
//
//   make-models --gate FILE        the spectral noise gate (models/noise-gate.tovel)
//   make-models --identity FILE    a model that returns its input unchanged
//
// Both options may be given together. Files are written whole or not at all.

#include "../tovel-process/PendingFile.h"
#include "ModelFiles.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::string gatePath;
    std::string identityPath;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--gate" && i + 1 < argc)
            gatePath = argv[++i];
        else if (arg == "--identity" && i + 1 < argc)
            identityPath = argv[++i];
        else
        {
            gatePath.clear();
            identityPath.clear();
            break;
        }
    }
    if (gatePath.empty() && identityPath.empty())
    {
        std::fprintf(stderr, "usage: make-models [--gate FILE] [--identity FILE]\n");
        return 2;
    }

    try
    {
        auto write = [](const std::string& path, const std::vector<uint8_t>& bytes, const char* what) {
            tovel::tools::PendingFile file;
            file.open(path);
            file.commit(bytes);
            std::printf("wrote %s: %s, %zu bytes\n", path.c_str(), what, bytes.size());
        };
        if (!gatePath.empty())
        {
            const tovel::tools::NoiseGateSettings settings;
            write(gatePath, tovel::tools::makeNoiseGateModel(settings), "spectral noise gate");
        }
        if (!identityPath.empty())
            write(identityPath, tovel::tools::makeIdentityModel(), "identity");
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "make-models: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
