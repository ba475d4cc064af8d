/*
 * Lets Python run the multi-party protocols round by round. A caller creates an init or decrypt
 * protocol on its context, gives a decrypt protocol its input, then calls execute_next_round with
 * an output and an input message list while needs_another_round is true. The shared round methods
 * sit on the base class, and the two derived classes add their construction, input and results.
 * Results are copied into numpy arrays, so they do not depend on the protocol's memory.
 */
#include "python/PyBindings.h"
#include "python/PyNumpyConversions.h"
#include "python/PyProtocolSupport.h"
#include "python/PyTileSupport.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Protocol.h"
#include "math/EncryptedData.h"
#include "math/tiletensor/CTileTensor.h"

#include <memory>
#include <vector>

namespace vostrine {

namespace {

using Messages = std::vector<ProtocolMessage>;

// Builds a new Python set on each call, so changing it does not affect the protocol. The role enum
// is not registered in this function; py::cast needs it registered by the time of the call.
py::set rolesOf(const Protocol& protocol)
{
  py::set roles;
  for (MultiPartyRole role : protocol.getRoles())
    roles.add(py::cast(role));
  return roles;
}

// Each tensor is copied into its own array, in the order the protocol returns them. The arrays
// stay valid after the protocol is reset or destroyed.
py::list outputTensors(const DecryptProtocol& protocol)
{
  py::list out;
  for (const std::shared_ptr<const DoubleTensor>& tensor :
       protocol.getOutputVectorDoubleTensorCPtr())
    out.append(doubleTensorToNumpy(*tensor));
  return out;
}

/// The round replaces the output list's items: the Python views of them
/// (obtained by index or iteration) become copies first. The input may be that
/// very list, which the round clears before reading it.
bool executeNextRound(Protocol& protocol, Messages& output, const Messages& input)
{
  // Python may pass one list twice, as in execute_next_round(msgs, msgs), and both references then
  // have the same address. Only in that case are the messages copied; for two separate lists this
  // is an empty vector. The copy has to be made before the round clears the output.
  const Messages inputCopy = &input == &output ? input : Messages();
  for (const ProtocolMessage& message : output)
    detachViewsOf(message);
  // Both branches are const lvalues, so choosing between them copies nothing.
  return protocol.executeNextRound(output, &input == &output ? inputCopy : input);
}

} // namespace

// Protocol is registered ahead of the two classes that derive from it, as pybind11 requires, and
// Printable must have been registered earlier still.
void bindProtocols(py::module_& m)
{
  // export_values also places the values in the module itself, so PROTOCOL_INIT works without the
  // type's name.
  py::enum_<ProtocolType>(m, "ProtocolType", "Types of multi-party protocols.")
      .value("PROTOCOL_INIT", PROTOCOL_INIT)
      .value("PROTOCOL_DECRYPT", PROTOCOL_DECRYPT)
      .export_values();

  // No constructor is bound, so Python makes only the derived protocols. In keep_contexts_by
  // argument 1 is the protocol and 2 the output list; 2, 2 makes that list both the object that
  // keeps contexts alive and the one whose messages are searched for them.
  py::class_<Protocol, Printable, std::shared_ptr<Protocol>>(
      m, "Protocol", "A multi-party protocol of this participant, run round by round.")
      // The round's messages come from this protocol's context: the output
      // list keeps that context alive.
      .def("execute_next_round", &executeNextRound, py::arg("output_messages"),
           py::arg("input_messages"), keep_contexts_by<&keepMessageContextsAlive, 2, 2>(),
           "Runs the current round on the input messages and replaces the output list by the "
           "round's messages; False when input messages were missing.")
      .def("needs_another_round", &Protocol::needsAnotherRound, "Whether rounds remain.")
      .def("get_current_round", &Protocol::getCurrentRound, "The number of the next round.")
      .def("get_total_number_of_rounds", &Protocol::getTotalNumberOfRounds,
           "The number of rounds of the protocol.")
      .def("get_roles", &rolesOf, "The set of this participant's roles in the protocol.")
      .def("is_role", &Protocol::isRole, py::arg("role"),
           "Whether this participant has the role.")
      .def("is_input_message_valid_for_current_round",
           &Protocol::isInputMessageValidForCurrentRound, py::arg("input_message"),
           "Whether the message may be an input of the current round.")
      .def("get_protocol_type", &Protocol::getProtocolType, "The type of the protocol.")
      .def("reset_protocol", &Protocol::resetProtocol, "Prepares the protocol for another run.")
      .def("set_verbosity", &Protocol::setVerbosity, py::arg("verbosity"),
           "The verbosity at which every later round prints the protocol's state.");

  // Takes the context by non-const reference, unlike DecryptProtocol, because the agreed id is
  // installed into it.
  py::class_<InitProtocol, Protocol, std::shared_ptr<InitProtocol>>(
      m, "InitProtocol", "Agrees on a common context id and installs it into the context.")
      .def(py::init<HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "The init protocol of this participant's multi-party context.");

  // The type passed to set_input decides which getter applies: EncryptedData goes with
  // get_output_vector_double_tensor, CTileTensor with get_output_double_tensor and CTile with
  // get_output_vector_double.
  py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>(
      m, "DecryptProtocol",
      "Decrypts an input of the ciphertext holder jointly, at the plaintext aggregator.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "The decrypt protocol of this participant's multi-party context.")
      .def("set_plaintext_aggregator_id", &DecryptProtocol::setPlaintextAggregatorId,
           py::arg("id"), "Sets the participant that receives the plaintext.")
      .def("get_plaintext_aggregator_id", &DecryptProtocol::getPlaintextAggregatorId,
           "The participant that receives the plaintext; -1 when not set.")
      .def("set_input", py::overload_cast<const EncryptedData&>(&DecryptProtocol::setInput),
           py::arg("input"), "Sets the encrypted data to decrypt (copied).")
      .def("set_input", py::overload_cast<const CTileTensor&>(&DecryptProtocol::setInput),
           py::arg("input"), "Sets the tile tensor to decrypt (copied).")
      .def("set_input", py::overload_cast<const CTile&>(&DecryptProtocol::setInput),
           py::arg("input"), "Sets the tile to decrypt (copied).")
      .def("get_output_vector_double_tensor", &outputTensors,
           "The decrypted items of an EncryptedData input, one float64 array each.")
      .def(
          "get_output_double_tensor",
          [](const DecryptProtocol& p) { return doubleTensorToNumpy(p.getOutputDoubleTensor()); },
          "The decrypted CTileTensor input as a float64 array.")
      .def(
          "get_output_vector_double",
          [](const DecryptProtocol& p) { return toNumpy(p.getOutputVectorDouble()); },
          "The decrypted CTile input as a one-dimensional float64 array.");
}

} // namespace vostrine
