// The events JSON view: one small JSON object per provider event (its kind first, then the
// fields that tell events apart), and the failure rule applied for the stream fixture. Pure
// functions apart from the stream state the failure rule updates.
#pragma once

#include <optional>

#include "dialects.hpp"
#include "events.hpp"
#include "json/value.hpp"
#include "records/failure.hpp"

namespace cvn::events {

// The view of one event; cannot fail.
[[nodiscard]] json::Object write_event_json(const ProviderEvent& event);

// Appends item_id, status and phase, each only when present.
void write_item_status_fields(json::Object& object, const std::optional<std::string>& item_id,
                              std::optional<ProviderItemStatus> status, std::optional<MessagePhase> phase);

// The failure rule on a stream failure: the views of the events that take its place are appended
// (and none is returned), or the array is left as it was and the failure to report is returned.
[[nodiscard]] std::optional<records::Failure> append_failure_events_json(dialects::StreamState& state,
                                                                         json::Array& views, records::Failure failure);

}  // namespace cvn::events
