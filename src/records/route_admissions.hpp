// The admissions of the audio, images, decisions and embeddings routes and their readers.
// Each reply is parsed into a JSON value first; the readers take any form (a repeated known
// key fails in the text and buffered forms). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "records/deployment.hpp"
#include "records/enums.hpp"
#include "records/reading.hpp"

namespace cvn::records {

// The most tokens a rung's answer may report.
struct TokenCeiling {
    std::uint64_t max_input_tokens = 0;
    std::uint64_t max_output_tokens = 0;
    friend bool operator==(const TokenCeiling&, const TokenCeiling&) = default;
};

// One entry per rung; none means no ceiling for that rung.
using TokenCeilings = std::vector<std::optional<TokenCeiling>>;

struct AudioAdmission {
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    std::string exact_model_id;
    std::string route_reason;
    Route route;
    std::vector<std::string> billing_modes;  // one per rung ("tokens" or another meter)
    std::optional<std::uint64_t> input_characters;
    std::optional<std::string> response_format;
    std::optional<std::uint64_t> maximum_audio_milli;
    TokenCeilings token_ceilings;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
};

struct ImagesAdmission {
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    std::string exact_model_id;
    std::string route_reason;
    Route route;
    std::uint64_t image_count = 0;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
};

struct DecisionsAdmission {
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    std::string exact_model_id;
    std::string route_reason;
    Route route;
    json::Object questions;  // "halvorn" questions by identifier, in reply order
    DecisionsDialect wire = DecisionsDialect::halvorn;
    json::Array openai_questions;  // "openai" questions, in order
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
};

struct EmbeddingsAdmission {
    std::string request_id;
    std::string alias;
    std::string alias_revision_id;
    std::string exact_model_id;
    std::string route_reason;
    Route route;
    std::uint64_t input_count = 0;
    std::uint32_t maximum_total_attempts = 0;
    std::uint32_t maximum_same_deployment_attempts = 0;
};

[[nodiscard]] Result<AudioAdmission> read_audio_admission(Input in);
[[nodiscard]] Result<AudioAdmission> read_audio_admission(const json::Value& value);
[[nodiscard]] Result<ImagesAdmission> read_images_admission(Input in);
[[nodiscard]] Result<ImagesAdmission> read_images_admission(const json::Value& value);
[[nodiscard]] Result<DecisionsAdmission> read_decisions_admission(Input in);
[[nodiscard]] Result<DecisionsAdmission> read_decisions_admission(const json::Value& value);
[[nodiscard]] Result<EmbeddingsAdmission> read_embeddings_admission(Input in);
[[nodiscard]] Result<EmbeddingsAdmission> read_embeddings_admission(const json::Value& value);

// An array whose items are null or [max input tokens, max output tokens].
[[nodiscard]] Result<TokenCeilings> read_token_ceilings(Input in);
[[nodiscard]] Result<TokenCeilings> read_token_ceilings(const json::Value& value);

}  // namespace cvn::records
