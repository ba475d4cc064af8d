/*
 * Gives Python the functions that load a context or a single tile, each from a buffer or from a
 * file. The buffer versions go through small wrappers that put an input stream over the Python
 * buffer and pass it to the C++ loader; the file versions bind the C++ functions directly. A
 * context has to be loaded first, as loading a tile takes one as an argument.
 */
#include "python/PyBindings.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/HeContextLoaders.h"

#include <memory>

namespace vostrine {

namespace {

std::shared_ptr<HeContext> loadHeContextFromBuffer(const py::buffer& buf)
{
  // The stream reads the caller's memory without copying it, so it stays local to the call, during
  // which the argument holds the buffer.
  PyBufferIstream in(buf);
  return loadHeContext(in);
}

// The context comes by reference and the tile keeps referring to it; the lifetime tie is made at
// the binding, not here.
std::shared_ptr<CTile> loadCTileFromBuffer(HeContext& context, const py::buffer& buf)
{
  PyBufferIstream in(buf);
  return loadCTile(context, in);
}

} // namespace

void bindContextLoaders(py::module_& m)
{
  m.def("load_he_context", &loadHeContextFromBuffer, py::arg("buf"), R"(
        Loads a context object from the given buffer. The content of the buffer
        determines the type of the context.

        :param buf: The buffer to load from.
        :type buf: bytes-like (bytes, bytearray, memoryview), read in place
        :rtype: HeContext
        :raises RuntimeError: if the buffer does not contain a context, or holds one
                              saved by a mismatching library version.
        )");
  m.def("load_he_context_from_file", &loadHeContextFromFile, py::arg("file_name"), R"(
        Loads a context object from the given file. The content of the file
        determines the type of the context.

        :param file_name: The name of the file to load from.
        :type file_name: str
        :rtype: HeContext
        :raises RuntimeError: if the file does not contain a context, or holds one
                              saved by a mismatching library version.
        )");
  // A tile refers to its context, so the context lives at least as long.
  m.def("load_ctile", &loadCTileFromBuffer, py::arg("context"), py::arg("buf"),
        py::keep_alive<0, 1>(), R"(
        Loads a CTile from the given buffer.

        :param context: The context to initialize the tile with.
        :type context: HeContext
        :param buf: The buffer to load from.
        :type buf: bytes-like (bytes, bytearray, memoryview), read in place
        :rtype: CTile
        :raises RuntimeError: if the buffer does not contain a CTile, or holds one
                              saved by a mismatching library version.
        )");
  // The same tie as for load_ctile: the returned tile (0) holds the context (1), so a script may
  // drop its own reference to the context.
  m.def("load_ctile_from_file", &loadCTileFromFile, py::arg("context"), py::arg("file_name"),
        py::keep_alive<0, 1>(), R"(
        Loads a CTile from the given file.

        :param context: The context to initialize the tile with.
        :type context: HeContext
        :param file_name: The name of the file to load from.
        :type file_name: str
        :rtype: CTile
        :raises RuntimeError: if the file does not contain a CTile, or holds one
                              saved by a mismatching library version.
        )");
}

} // namespace vostrine
