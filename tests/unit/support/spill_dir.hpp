// A spill directory of its own for one test: its budget and, unless asked not to, the part store
// with its writer threads. Removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "capture/spill.hpp"

namespace cvn::capture::test_support {

struct SpillDir {
    std::filesystem::path dir;
    std::shared_ptr<SpillBudget> budget;
    std::shared_ptr<PartStore> store;

    explicit SpillDir(std::uint64_t threshold = 4096, std::uint64_t spill_bytes = 1 << 24, bool writers = true) {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvn-spill-dir-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const records::SpillConfiguration s{dir.string(), spill_bytes, 1 << 16, 1 << 20, threshold};
        auto opened = SpillBudget::open(s);
        EXPECT_TRUE(opened);
        if (opened) budget = *opened;
        if (!writers || !budget) return;
        auto started = PartStore::start(budget, s);
        EXPECT_TRUE(started);
        if (started) store = *started;
    }
    ~SpillDir() {
        store.reset();
        budget.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    SpillDir(const SpillDir&) = delete;
    SpillDir& operator=(const SpillDir&) = delete;

    // The part files in the directory now.
    [[nodiscard]] std::size_t files() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            n += e.path().filename().string().starts_with(kPartFilePrefix);
        }
        return n;
    }
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace cvn::capture::test_support
