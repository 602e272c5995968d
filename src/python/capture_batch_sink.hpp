// The batched sink of CaptureCollector.batched as the collector core sees it: each update made
// into its Python object once, groups offered as one tuple, the acknowledgement read back.
#pragma once

#include <Python.h>

#include "capture/collector.hpp"

namespace cvn::python {

// `sink` is borrowed (the caller holds the lock); records are `bytes` when bytes_output is set.
[[nodiscard]] capture::CollectorCore::BatchSink python_batch_sink(PyObject* sink, bool bytes_output);

}  // namespace cvn::python
