// Owns the field tables of the prepared-cache reply.
#include "records/preparation.hpp"

#include "records/shared_fields.hpp"

namespace cvn::records {

namespace {

// null (or no element) gives no grant.
Result<std::optional<RenewGrant>> read_renew(Input in) { return read_optional(in, read_buffered_renew_grant); }

// Keys come from a shared list by index, so its order must match the members named here. In the
// array form the elements after the state name fill these fields in turn, and "renew" may be left
// off the end.
constexpr auto kReady = record<PreparationReady>(
    "struct variant Preparation::Ready", field<&PreparationReady::resource_name>(kReadyPreparationFields[0]),
    field<&PreparationReady::resource_prefix>(kReadyPreparationFields[1]),
    field<&PreparationReady::payload>(kReadyPreparationFields[2]),
    field<&PreparationReady::expires_at>(kReadyPreparationFields[3]),
    field<&PreparationReady::renew, &read_renew>(kReadyPreparationFields[4], Presence::optional_defaulted_none));

// An array that ends after "expires_at" is accepted, leaving measure_tokens false and
// minimum_tokens 0.
constexpr auto kCreate = record<PreparationCreate>(
    "struct variant Preparation::Create", field<&PreparationCreate::operation_id>(kCreatePreparationFields[0]),
    field<&PreparationCreate::resource_prefix>(kCreatePreparationFields[1]),
    field<&PreparationCreate::url>(kCreatePreparationFields[2]),
    field<&PreparationCreate::payload>(kCreatePreparationFields[3]),
    field<&PreparationCreate::expires_at>(kCreatePreparationFields[4]),
    field<&PreparationCreate::measure_tokens>(kCreatePreparationFields[5], Presence::defaulted),
    field<&PreparationCreate::minimum_tokens>(kCreatePreparationFields[6], Presence::defaulted));

// The matched index is cast to PreparationState, so the state names must follow that enum's order.
constexpr TaggedDesc kPreparationTag{"internally tagged enum Preparation", "state", kPreparationStateNames};

}  // namespace

Result<Preparation> read_preparation(std::string_view text) {
    return read_text(text, [](Input in) -> Result<Preparation> {
        // The reader is kept because the buffered members read below carry no text position; their
        // errors take it from here.
        json::TextReader& reader = *in.text_reader();
        auto tagged = read_tagged(in, kPreparationTag);
        if (!tagged) return std::unexpected(std::move(tagged.error()));
        const auto state = static_cast<PreparationState>(tagged->variant);
        // An array of the state name and two more elements fails with length 2; the name alone
        // leaves an empty rest and passes.
        if (state == PreparationState::disabled || state == PreparationState::unavailable) {
            // The array form holds the state name alone; kept members are ignored.
            if (const auto* rest = tagged->kept.if_array(); rest && !rest->empty())
                return std::unexpected(reader.fixed(json::invalid_length(rest->size(), "0 elements in sequence")));
            if (state == PreparationState::disabled) return PreparationDisabled{};
            return PreparationUnavailable{};
        }
        // The whole reply value has been consumed by now, so an error in a member is reported at
        // the position after it.
        if (state == PreparationState::ready) {
            auto ready = read_record(tagged->input(), kReady);
            if (!ready) return std::unexpected(reader.fixed(std::move(ready.error())));
            return std::move(*ready);
        }
        // Unknown names already failed in read_tagged, which leaves create as the last state.
        auto create = read_record(tagged->input(), kCreate);
        if (!create) return std::unexpected(reader.fixed(std::move(create.error())));
        return std::move(*create);
    });
}

}  // namespace cvn::records
