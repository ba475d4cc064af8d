#include "math/CTileTensor.h"

#include "math/PTileTensor.h"

#include <stdexcept>

namespace vostrine {

// ----- Forms of the element-wise operations on copies and on the argument -----

CTileTensor CTileTensor::getMultiply(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiply(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyRaw(other);
  return res;
}

CTileTensor CTileTensor::getAdd(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.add(other);
  return res;
}

CTileTensor CTileTensor::getAddRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.addRaw(other);
  return res;
}

void CTileTensor::addTo(CTileTensor& other) const { other.add(*this); }

void CTileTensor::addToRaw(CTileTensor& other) const { other.addRaw(*this); }

void CTileTensor::subFrom(CTileTensor& other) const { other.sub(*this); }

void CTileTensor::subFromRaw(CTileTensor& other) const { other.subRaw(*this); }

void CTileTensor::multiplyTo(CTileTensor& other) const { other.multiply(*this); }

void CTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyRaw(*this); }

CTileTensor CTileTensor::getSub(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.sub(other);
  return res;
}

CTileTensor CTileTensor::getSubTileTensor(const TileTensor& other) const
{
  CTileTensor res(*this);
  res.subTileTensor(other);
  return res;
}

CTileTensor CTileTensor::getSubRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.subRaw(other);
  return res;
}

CTileTensor CTileTensor::getAddPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.addPlain(other);
  return res;
}

CTileTensor CTileTensor::getAddPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.addPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getSubPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.subPlain(other);
  return res;
}

CTileTensor CTileTensor::getSubPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.subPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyPlain(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyPlainRaw(other);
  return res;
}

// ----- Forms of multiply-and-sum -----

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other, int dim) const
{
  CTileTensor res(*this);
  res.multiplyAndSum(other, dim);
  return res;
}

void CTileTensor::multiplyAndSumTo(CTileTensor& other, int dim) const
{
  other.multiplyAndSum(*this, dim);
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other, int dim) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, dim);
  return res;
}

// ===== NOT IMPLEMENTED YET ==================================================
// Placeholders of the element-wise engine (binaryOperation,
// binaryOperationAndSum) and the operations built on it; replace this whole
// block with their implementations.

namespace {

[[noreturn]] void notImplementedYet() { throw std::logic_error("not implemented yet"); }

} // namespace

void CTileTensor::add(const CTileTensor&) { notImplementedYet(); }
void CTileTensor::addRaw(const CTileTensor&) { notImplementedYet(); }
void CTileTensor::sub(const CTileTensor&) { notImplementedYet(); }
void CTileTensor::subTileTensor(const TileTensor&) { notImplementedYet(); }
void CTileTensor::subRaw(const CTileTensor&) { notImplementedYet(); }
void CTileTensor::multiply(const CTileTensor&) { notImplementedYet(); }
void CTileTensor::multiplyRaw(const CTileTensor&) { notImplementedYet(); }
void CTileTensor::addPlain(const PTileTensor&) { notImplementedYet(); }
void CTileTensor::addPlainRaw(const PTileTensor&) { notImplementedYet(); }
void CTileTensor::subPlain(const PTileTensor&) { notImplementedYet(); }
void CTileTensor::subPlainRaw(const PTileTensor&) { notImplementedYet(); }
void CTileTensor::multiplyPlain(const PTileTensor&) { notImplementedYet(); }
void CTileTensor::multiplyPlainRaw(const PTileTensor&) { notImplementedYet(); }
void CTileTensor::multiplyAndSum(const CTileTensor&, int) { notImplementedYet(); }
void CTileTensor::multiplyPlainAndSum(const PTileTensor&, int) { notImplementedYet(); }

// ===== END OF NOT IMPLEMENTED YET ===========================================

} // namespace vostrine
