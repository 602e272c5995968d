# What makes a build from nothing cheaper, for the project and for the fuzz tree alike:
# precompiled headers, batches of files compiled as one, and the compiler's memory for its speed.
#
# CVN_PCH (ON): one precompiled header of the standard and Asio headers most files include,
# another for the tests with GoogleTest's; parsing them in every file was some 15 % of a build.
# CVN_UNITY (OFF, tests or all): files compiled in batches of CVN_UNITY_BATCH (16), so the headers
# and the templates that files share (Asio's, the event variant's) are compiled once a batch; for
# trees built once from nothing (an edit recompiles its whole batch).
option(CVN_PCH "Precompile the standard, Asio and GoogleTest headers most files include" ON)
set(CVN_UNITY OFF CACHE STRING "Compile in batches: OFF, tests (the unit tests only) or all")
set_property(CACHE CVN_UNITY PROPERTY STRINGS OFF tests all)
set(CVN_UNITY_BATCH 16 CACHE STRING "Files in a batch where CVN_UNITY is on")
string(TOLOWER "${CVN_UNITY}" cvn_unity)
if(NOT cvn_unity MATCHES "^(off|tests|all)$")
  message(FATAL_ERROR "CVN_UNITY must be OFF, tests or all, not '${CVN_UNITY}'")
endif()

# g++ collects its garbage from a few hundred MiB on: waiting until a GiB spends some memory to
# save a tenth of the time of the larger files.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()

# Asio's coroutine frames come from our per-thread lists (src/async/frame_allocator.hpp); every
# file must see that before it makes a coroutine, or a frame would be freed to the wrong heap.
# A target with a precompiled header has it as that header's first (a precompiled header is
# used only when nothing comes before it); every other target has it forced in.
function(cvn_force_frame_allocator base src)
  target_compile_options(${base} INTERFACE
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:CVN_PRECOMPILED>>>:SHELL:-include ${src}/async/frame_allocator.hpp>")
endfunction()

# Angle brackets keep the generated header free of this tree's path, so the compiler cache
# hits across clones.
set(CVN_PCH_HEADERS
  <async/frame_allocator.hpp>
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(CVN_TEST_PCH_HEADERS ${CVN_PCH_HEADERS} <condition_variable> <future> <thread>
  <boost/asio/strand.hpp> <boost/asio/use_future.hpp> <gtest/gtest.h>)

function(cvn_precompile target)
  if(CVN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(TARGET ${target} PROPERTY CVN_PRECOMPILED ON)
  endif()
endfunction()
function(cvn_reuse_precompiled target from)
  if(CVN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
    set_property(TARGET ${target} PROPERTY CVN_PRECOMPILED ON)
  endif()
endfunction()

# The layers of cvn_add_layers: one precompiled header made by the lowest, used by all.
function(cvn_precompile_layers layers)
  list(GET layers 0 bottom)
  cvn_precompile(${bottom} ${CVN_PCH_HEADERS})
  foreach(layer IN LISTS layers)
    if(NOT layer STREQUAL bottom)
      cvn_reuse_precompiled(${layer} ${bottom})
    endif()
  endforeach()
endfunction()

# Files whose file-local names meet another file's in a batch: compiled alone.
set(CVN_UNITY_ALONE
  src/capture/projection.cpp src/decisions/openai.cpp src/direct/images.cpp
  src/encode_messages/aggregate.cpp src/encode_messages/tools.cpp src/python/capture_response.cpp
  src/python/chat_fixture.cpp src/python/failure_fixture.cpp src/python/metrics_functions.cpp
  src/python/responses_fixtures.cpp src/python/serve.cpp src/python/shutdown_handle.cpp
  src/records/route_admissions.cpp
  tests/unit/async_wait_list_test.cpp tests/unit/capture_local_payload_test.cpp
  tests/unit/capture_local_store_test.cpp tests/unit/capture_spill_test.cpp
  tests/unit/capture_tee_test.cpp tests/unit/dialects_compatible_test.cpp
  tests/unit/dialects_gemini_test.cpp tests/unit/dialects_openai_responses_test.cpp
  tests/unit/dialects_openai_usage_test.cpp tests/unit/direct_replies_test.cpp
  tests/unit/records_capture_config_test.cpp tests/unit/records_hosted_tools_test.cpp
  tests/unit/records_replay_key_test.cpp tests/unit/records_responses_options_test.cpp
  tests/unit/records_route_admissions_test.cpp tests/unit/route_chat_test.cpp
  tests/unit/server_test.cpp tests/unit/settlement_test.cpp
  tests/unit/waterfall_replay_repair_test.cpp)
# Batches `target`'s files; `root` is the checkout the names above are under.
function(cvn_unity_build target root)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CVN_UNITY_BATCH})
  foreach(file IN LISTS CVN_UNITY_ALONE)
    set_property(SOURCE ${root}/${file} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
function(cvn_unity_layers layers root)
  if(cvn_unity STREQUAL "all")
    foreach(layer IN LISTS layers)
      cvn_unity_build(${layer} ${root})
    endforeach()
  endif()
endfunction()
