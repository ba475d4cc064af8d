/*
 * Exposes the multi-party roles and a configuration object that Python fills in field by field.
 * The query methods take no copy of the settings: they are called on the same object whose
 * attributes Python writes.
 */
#include "python/PyBindings.h"

#include "hebase/MultiPartyConfig.h"

#include <pybind11/stl.h>

namespace vostrine {

void bindMultiPartyConfig(py::module_& m)
{
  // export_values also puts the enumerators in the module itself, so MP_INITIATOR is reachable
  // both there and under MultiPartyRole.
  py::enum_<MultiPartyRole>(m, "MultiPartyRole", "Roles of a participant in a multi-party setup.")
      .value("MP_KEY_OWNER", MP_KEY_OWNER)
      .value("MP_INITIATOR", MP_INITIATOR)
      .value("MP_AGGREGATOR", MP_AGGREGATOR)
      .value("MP_CIPHERTEXT_HOLDER", MP_CIPHERTEXT_HOLDER)
      .value("MP_PLAINTEXT_AGGREGATOR", MP_PLAINTEXT_AGGREGATOR)
      .export_values();

  // The id list is converted on every read, so key_owners_ids.append(3) changes only a temporary
  // list. To add an owner, assign a whole list, such as [1, 3]. The attribute setters bound here
  // do no checking across fields.
  py::class_<MultiPartyConfig>(m, "MultiPartyConfig",
                               "This participant's id and the ids of the key owners, the "
                               "initiator and the aggregator.")
      .def(py::init<>(), "Participant id -1, no key owners, initiator and aggregator id 0.")
      .def_readwrite("participant_id", &MultiPartyConfig::participantId,
                     "The id of this participant.")
      .def_readwrite("key_owners_ids", &MultiPartyConfig::keyOwnersIds,
                     "The ids of the key owners; read as a new list.")
      .def_readwrite("initiator_id", &MultiPartyConfig::initiatorId, "The id of the initiator.")
      .def_readwrite("aggregator_id", &MultiPartyConfig::aggregatorId,
                     "The id of the aggregator.")
      .def("num_key_owners", &MultiPartyConfig::numKeyOwners, "The number of key owners.")
      .def("is_key_owner", &MultiPartyConfig::isKeyOwner, "Whether this participant owns a key.")
      .def("is_initiator", &MultiPartyConfig::isInitiator,
           "Whether this participant is the initiator.")
      .def("is_aggregator", &MultiPartyConfig::isAggregator,
           "Whether this participant is the aggregator.")
      .def("is_id_key_owner", &MultiPartyConfig::isIdKeyOwner, py::arg("id"),
           "Whether the given participant id owns a key.");
}

} // namespace vostrine
