// The Python sinks of CaptureCollector as the collector core sees them: each update made into its
// Python object once; the batched sink's groups offered as one tuple, the acknowledgement read
// back; and the gate through which delivery threads take the interpreter lock.
#pragma once

#include <Python.h>

#include <functional>

#include "capture/collector.hpp"
#include "python/errors.hpp"

namespace cvn::python {

// `sink` is borrowed (the caller holds the lock); records are `bytes` when bytes_output is set.
[[nodiscard]] capture::CollectorCore::BatchSink python_batch_sink(PyObject* sink, bool bytes_output);
// The per-record sink: one str per record, made once; any returned object accepts it, a raise
// refuses it (the exception is dropped).
[[nodiscard]] capture::CollectorCore::RecordSinkCalls python_record_sink(PyObject* sink);

// Delivery workers reach Python only through this: `work` runs holding the interpreter lock,
// unless the interpreter has begun to finalize (a native thread that takes the lock then is
// ended inside it): false then, and `work` does not run.
bool with_interpreter(const std::function<void()>& work);
// Registers, once, the exit function that closes that way before the interpreter finalizes,
// after the calls already under way have ended. The caller holds the lock.
[[nodiscard]] PyResult<void> watch_interpreter_exit();

}  // namespace cvn::python
