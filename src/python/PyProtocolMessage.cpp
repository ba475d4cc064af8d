/*
 * Registers protocol messages and the list class that holds them, and supplies the function that
 * ties their contexts' lifetimes to a Python object. The list class receives that function as a
 * template argument, and the protocol bindings use it too for the lists a round fills.
 */
#include "python/PyBindings.h"
#include "python/PyProtocolSupport.h"
#include "python/PyTileSupport.h"
#include "python/PyVectorClass.h"

#include "hebase/HeContext.h"
#include "hebase/ProtocolMessage.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace vostrine {

// Works by the Python type of source, and does nothing for an object that is neither a message nor
// a message list.
void keepMessageContextsAlive(py::handle nurse, py::handle source)
{
  if (py::isinstance<ProtocolMessage>(source)) {
    keepContextAlive(nurse, source.cast<const ProtocolMessage&>().getHeContext());
  } else if (py::isinstance<std::vector<ProtocolMessage>>(source)) {
    // The vector type is opaque to pybind11, so the cast yields the list's own vector and copies
    // no messages. Each message is visited because messages in one list may belong to different
    // contexts.
    for (const ProtocolMessage& message : source.cast<const std::vector<ProtocolMessage>&>())
      keepContextAlive(nurse, message.getHeContext());
  }
}

void bindProtocolMessage(py::module_& m)
{
  // Registered before ProtocolMessage has a Python class, hence local to the module.
  VectorClass<ProtocolMessage, &keepMessageContextsAlive, std::runtime_error>::bind(
      m, "ProtocolMessageVector", "A vector (list) of ProtocolMessage objects.",
      py::module_local());

  // A message starts empty on a given context, and keep_alive makes the new object hold that
  // context.
  py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>(
      m, "ProtocolMessage", "A message of a multi-party protocol.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "An empty message on the context, to be loaded.")
      .def("get_protocol_type", &ProtocolMessage::getProtocolType,
           "The type of protocol the message belongs to.")
      .def("get_source_participant_id", &ProtocolMessage::getSourceParticipantId,
           "The id of the participant that made the message.")
      .def("get_destination_role", &ProtocolMessage::getDestinationRole,
           "The role of the participants that receive the message.")
      .def("get_to_be_received_on_round", &ProtocolMessage::getToBeReceivedOnRound,
           "The round in which the message is received.")
      .def("get_metadata_as_string", &ProtocolMessage::getMetadataAsString,
           py::arg("single_line"), "The message's metadata, on one line or on several.");
}

} // namespace vostrine
