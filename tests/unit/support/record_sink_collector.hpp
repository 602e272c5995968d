// A collector over a record sink that keeps every record it is handed, parsed, for the capture
// tests; and the one capture begin they all start from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/collector.hpp"
#include "json/reader.hpp"
#include "records/capture_config.hpp"

namespace cvn::test_support {

struct DeliveredRecords {
    std::mutex mutex;
    std::vector<json::Value> records;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return records.size();
    }
};

struct RecordSinkCollector {
    std::shared_ptr<DeliveredRecords> delivered = std::make_shared<DeliveredRecords>();
    std::shared_ptr<capture::CollectorCore> core;

    explicit RecordSinkCollector(const records::Configuration& c) {
        auto opened = capture::CollectorCore::open_record_sink(c, [d = delivered](std::string record) {
            std::lock_guard lock(d->mutex);
            d->records.push_back(*json::parse_json_value(record));
            return true;
        });
        EXPECT_TRUE(opened);
        if (opened) core = *opened;
    }

    // A chat capture of `id` in one fixed scope, with an empty request.
    void begin(std::string_view id) {
        ASSERT_TRUE(core->begin(R"({"request_id":")" + std::string(id) +
                                R"(","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},)"
                                R"("protocol":"chat_completions","context":{"schema_version":1,"request":{}}})"));
    }
};

}  // namespace cvn::test_support
