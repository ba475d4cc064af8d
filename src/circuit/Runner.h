#ifndef VOSTRINE_CIRCUIT_RUNNER_H
#define VOSTRINE_CIRCUIT_RUNNER_H

namespace vostrine {
class HeContext;
class TensorRepository;
} // namespace vostrine

namespace vostrine::circuit {

/// What the nodes of a circuit read when a run prepares them: the context on
/// which tiles are made and operated, and the tensor repository of the
/// circuit being run. Both must outlive the run.
class Runner
{
public:
  Runner(const HeContext& he, const TensorRepository& repository)
      : he(&he), repository(&repository)
  {}

  const HeContext& getHeContext() const { return *he; }
  const TensorRepository& getTensorRepository() const { return *repository; }

private:
  const HeContext* he;
  const TensorRepository* repository;
};

} // namespace vostrine::circuit

#endif
