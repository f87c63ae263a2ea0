/*
 * Numeric blocks that turn decimal inputs into a decimal Output: arithmetic, weighted minimum and
 * maximum, weighted average, linear span, curve scaling and dew point. An Initialize function
 * creates the block's record together with its table of callbacks and reads parameters where the
 * block has them; the pin lookups then resolve names through the constexpr tables, and Work
 * computes one result from the record. State lives only in that record, so an Output that a run
 * does not write keeps its earlier value. The Work functions ignore the pulse and clock arguments,
 * so results depend on inputs, parameters and retained values alone. Min and MAX share one record
 * type, one pair of pin tables and one worker.
 */
#include "logic/blocks/Logics_Math.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "logic/blocks/Logics_Family.h"

namespace {

// --- pin tables ---------------------------------------------------------------

constexpr LogicsPin k_MathOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Math, Output)},
    {.name = "Error", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Math, Error)},
};
// The offsets are taken from Logics_Math, so this table fits only a data pointer to that record;
// the same pairing of table and record type holds for the tables below.
constexpr LogicsPin k_MathInputs[] = {
    {.name = "Input1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Math, Input1)},
    {.name = "Input2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Math, Input2)},
};

// Used by both Min and MAX, whose records have the same layout. A pin added here appears on both
// blocks.
constexpr LogicsPin k_MinMaxOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MinMax, Output)},
    {.name = "Selected", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MinMax, Selected)},
};
constexpr LogicsPin k_MinMaxInputs[] = {
    {.name = "Input1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MinMax, Input1)},
    {.name = "Input2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MinMax, Input2)},
};

constexpr LogicsPin k_AverageOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Average, Output)},
};
constexpr LogicsPin k_AverageInputs[] = {
    {.name = "Input1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Average, Input1)},
    {.name = "Input2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Average, Input2)},
    {.name = "Percent", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Average, Percent)},
};

constexpr LogicsPin k_SpanOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Span, Output)},
};
// The X and Y pins point at the slots X1In to Y2In, not at the fields X1 to Y2, which hold the
// values Work calculates with.
constexpr LogicsPin k_SpanInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Span, Input)},
    {.name = "X1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Span, X1In)},
    {.name = "X2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Span, X2In)},
    {.name = "Y1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Span, Y1In)},
    {.name = "Y2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Span, Y2In)},
};

constexpr LogicsPin k_ScalerOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_AnalogScaler, Output)},
    {.name = "Error", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_AnalogScaler, Error)},
    {.name = "SaturatedHigh", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_AnalogScaler, SaturatedHigh)},
    {.name = "SaturatedLow", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_AnalogScaler, SaturatedLow)},
};
// Only Input is a pin. The curve comes from a parameter and is parsed at initialisation, so it
// cannot be rewired while the block runs.
constexpr LogicsPin k_ScalerInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(Logics_AnalogScaler, Input)},
};

constexpr LogicsPin k_DewpointOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dewpoint, Output)},
};
constexpr LogicsPin k_DewpointInputs[] = {
    {.name = "Temperature", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dewpoint, Temperature)},
    {.name = "Humidity", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dewpoint, Humidity)},
};

// Magnus coefficients; c is the single-precision value of 243.04.
constexpr double k_MagnusB = 17.625;
constexpr double k_MagnusC = static_cast<double>(243.04f);

// Min and MAX operands: Factor x (the connected pin, else the parameter).
double MinMaxOperand(LogicsSlot slot, double param, double factor) {
  // The factor applies to the pin and the parameter alike. The parameter field is not overwritten
  // here, so it is used again as soon as the pin is no longer connected.
  return factor * (LogicsSlot_Connected(slot) ? LogicsSlot_Dec(slot) : param);
}

// One run of Min or MAX: Input1 is selected only when it wins outright, so
// ties and NaN choose Input2.
void MinMaxWork(void* data, bool max) {
  auto* m = static_cast<Logics_MinMax*>(data);
  // Both operands are scaled before they are compared, and Output is the scaled value. For Min
  // with 3 at factor 2 and 5 at factor 1, a is 6 and b is 5, so Output is 5 and Selected is 1.
  const double a = MinMaxOperand(m->Input1, m->Input1Value, m->Factor1);
  const double b = MinMaxOperand(m->Input2, m->Input2Value, m->Factor2);
  // Both comparisons are strict and false when either side is NaN. A NaN in a is therefore dropped
  // in favour of b, while a NaN in b reaches Output.
  const bool first = max ? a > b : a < b;
  m->Output = first ? a : b;
  m->Selected = first ? 0 : 1;
}

// Common setup for Min and MAX. The caller passes its own callbacks in ops, and the choice between
// smallest and largest is made only by the Work function in that table.
int MinMaxInitialize(LogicsBlock* block, const LogicsBlockOps& ops) {
  auto* m = LogicsBlock_NewFamily<Logics_MinMax>(block, ops);
  if (m == nullptr) return -1;
  m->Input1Value = Logics_ParamDec(block, "Input1", 1);
  m->Input2Value = Logics_ParamDec(block, "Input2", 1);
  m->Factor1 = Logics_ParamDec(block, "Factor1", 1);
  m->Factor2 = Logics_ParamDec(block, "Factor2", 1);
  return 0;
}

}  // namespace

// --- Math ---------------------------------------------------------------------

int Logics_Math_Initialize(LogicsBlock* block) {
  auto* m = LogicsBlock_NewFamily<Logics_Math>(block, {.GetOutputPtr = Logics_Math_GetOutputPtr,
                                                       .GetInputPtr = Logics_Math_GetInputPtr,
                                                       .Work = Logics_Math_Work,
                                                       .Dispose = Logics_Math_Dispose});
  // The parameter reads below write through m, so a failed allocation has to leave first.
  if (m == nullptr) return -1;
  LogicsBlock_GetConstant_ENUM(block, "Type", &m->Type);
  LogicsBlock_GetConstant_WLDEC(block, "Input1", &m->Input1Value);
  LogicsBlock_GetConstant_WLDEC(block, "Input2", &m->Input2Value);
  return 0;
}
int Logics_Math_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_MathOutputs, data, kind, pin, out);
}
int Logics_Math_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MathInputs, data, kind, pin, out);
}
void Logics_Math_Work(void* data, int32_t, double) {
  auto* m = static_cast<Logics_Math*>(data);
  // The pin values are taken into the same fields that hold the parameters, so the switch below
  // needs no separate case for unconnected inputs.
  LogicsSlot_TakeDec(m->Input1, &m->Input1Value);
  LogicsSlot_TakeDec(m->Input2, &m->Input2Value);
  const double a = m->Input1Value;
  const double b = m->Input2Value;
  switch (m->Type) {
    case Logics_Math_Add: m->Output = a + b; break;
    case Logics_Math_Subtract: m->Output = a - b; break;
    case Logics_Math_Multiply: m->Output = a * b; break;
    // A zero on either side gives 0 instead of an infinity or NaN, so dividing by zero does not
    // raise Error.
    case Logics_Math_Divide: m->Output = (a == 0 || b == 0) ? 0 : a / b; break;
    // fmod gives the remainder the sign of the dividend: -7 and 3 yield -1, not 2.
    case Logics_Math_Remainder: m->Output = (a == 0 || b == 0) ? 0 : std::fmod(a, b); break;
    // From here on the operations use Input1 alone; Input2 has no effect on them.
    case Logics_Math_Abs: m->Output = std::fabs(a); break;
    case Logics_Math_Floor: m->Output = std::floor(a); break;
    case Logics_Math_Ceil: m->Output = std::ceil(a); break;
    // Sine and cosine take the angle in radians.
    case Logics_Math_Sin: m->Output = std::sin(a); break;
    case Logics_Math_Cos: m->Output = std::cos(a); break;
    default: break;  // Output unchanged
  }
  // Only NaN counts as an error; a result that overflows to infinity leaves Error at 0. With an
  // unknown Type the test runs on the retained Output.
  m->Error = std::isnan(m->Output) ? 1 : 0;
}
void Logics_Math_Dispose(void* data) { LogicsFamily_Dispose<Logics_Math>(data); }

// --- Min and MAX --------------------------------------------------------------

int Logics_Min_Initialize(LogicsBlock* block) {
  return MinMaxInitialize(block, {.GetOutputPtr = Logics_Min_GetOutputPtr,
                                  .GetInputPtr = Logics_Min_GetInputPtr,
                                  .Work = Logics_Min_Work,
                                  .Dispose = Logics_Min_Dispose});
}
int Logics_Min_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_MinMaxOutputs, data, kind, pin, out);
}
int Logics_Min_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MinMaxInputs, data, kind, pin, out);
}
void Logics_Min_Work(void* data, int32_t, double) { MinMaxWork(data, false); }
void Logics_Min_Dispose(void* data) { LogicsFamily_Dispose<Logics_MinMax>(data); }

int Logics_MAX_Initialize(LogicsBlock* block) {
  return MinMaxInitialize(block, {.GetOutputPtr = Logics_MAX_GetOutputPtr,
                                  .GetInputPtr = Logics_MAX_GetInputPtr,
                                  .Work = Logics_MAX_Work,
                                  .Dispose = Logics_MAX_Dispose});
}
int Logics_MAX_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_MinMaxOutputs, data, kind, pin, out);
}
int Logics_MAX_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MinMaxInputs, data, kind, pin, out);
}
void Logics_MAX_Work(void* data, int32_t, double) { MinMaxWork(data, true); }
void Logics_MAX_Dispose(void* data) { LogicsFamily_Dispose<Logics_MinMax>(data); }

// --- Average ------------------------------------------------------------------

int Logics_Average_Initialize(LogicsBlock* block) {
  auto* a = LogicsBlock_NewFamily<Logics_Average>(block, {.GetOutputPtr = Logics_Average_GetOutputPtr,
                                                          .GetInputPtr = Logics_Average_GetInputPtr,
                                                          .Work = Logics_Average_Work,
                                                          .Dispose = Logics_Average_Dispose});
  if (a == nullptr) return -1;
  a->Input1Value = Logics_ParamDec(block, "Input1", 1);
  a->Input2Value = Logics_ParamDec(block, "Input2", 1);
  // The percentage is stored as a fraction, so 50 becomes 0.5. Work has to divide the pin value by
  // 100 in the same way to keep the unit of weight consistent.
  a->weight = Logics_ParamDec(block, "Percent", 50) / 100;
  return 0;
}
int Logics_Average_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_AverageOutputs, data, kind, pin, out);
}
int Logics_Average_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_AverageInputs, data, kind, pin, out);
}
void Logics_Average_Work(void* data, int32_t, double) {
  auto* a = static_cast<Logics_Average*>(data);
  LogicsSlot_TakeDec(a->Input1, &a->Input1Value);
  LogicsSlot_TakeDec(a->Input2, &a->Input2Value);
  if (LogicsSlot_Connected(a->Percent)) a->weight = LogicsSlot_Dec(a->Percent) / 100;
  // The weight belongs to Input1 and the rest to Input2: 10 and 20 at 25 percent give 2.5 + 15 =
  // 17.5. The weight is not limited to 0..1, so 150 percent gives 15 - 10 = 5, outside the two
  // inputs.
  a->Output = a->Input1Value * a->weight + a->Input2Value * (1 - a->weight);
}
void Logics_Average_Dispose(void* data) { LogicsFamily_Dispose<Logics_Average>(data); }

// --- Span ---------------------------------------------------------------------

int Logics_Span_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_Span>(block, {.GetOutputPtr = Logics_Span_GetOutputPtr,
                                                       .GetInputPtr = Logics_Span_GetInputPtr,
                                                       .Work = Logics_Span_Work,
                                                       .Dispose = Logics_Span_Dispose});
  if (s == nullptr) return -1;
  LogicsBlock_GetConstant_WLDEC(block, "X1", &s->X1);
  LogicsBlock_GetConstant_WLDEC(block, "X2", &s->X2);
  LogicsBlock_GetConstant_WLDEC(block, "Y1", &s->Y1);
  LogicsBlock_GetConstant_WLDEC(block, "Y2", &s->Y2);
  // Both clamps are switched on before the reads, so that the parameters can still turn them off;
  // setting them afterwards would overwrite what was read.
  s->Y1Clamp = s->Y2Clamp = 1;
  LogicsBlock_GetConstant_BOOL(block, "Y1Clamp", &s->Y1Clamp);
  LogicsBlock_GetConstant_BOOL(block, "Y2Clamp", &s->Y2Clamp);
  return 0;
}
int Logics_Span_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SpanOutputs, data, kind, pin, out);
}
int Logics_Span_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_SpanInputs, data, kind, pin, out);
}
// A NaN Input is neither below X1 nor above X2 and takes the linear branch.
void Logics_Span_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_Span*>(data);
  // Without an Input nothing is evaluated: Output stays as it was and the X and Y pins are not
  // taken either.
  if (!LogicsSlot_Connected(s->Input)) return;
  LogicsSlot_TakeDec(s->X1In, &s->X1);
  LogicsSlot_TakeDec(s->X2In, &s->X2);
  LogicsSlot_TakeDec(s->Y1In, &s->Y1);
  LogicsSlot_TakeDec(s->Y2In, &s->Y2);
  const double x = LogicsSlot_Dec(s->Input);
  // The linear branch needs X1 below X2. If X1 is greater, a number is either below X1 or above
  // X2, so only the two outer branches are reached.
  const double width = s->X2 - s->X1;
  // The value for inputs under the range: Y1 when clamped, otherwise the input itself, not a
  // continuation of the line. The upper side follows the same pattern with Y2.
  const double low = s->Y1Clamp != 0 ? s->Y1 : x;
  if (x < s->X1) {
    s->Output = low;
  } else if (x > s->X2) {
    s->Output = s->Y2Clamp != 0 ? s->Y2 : x;
  } else if (width != 0) {
    // Straight line through (X1, Y1) and (X2, Y2). With X 4 to 20, Y 0 to 100 and an input of 8,
    // this is 4 * 100 / 16 + 0 = 25. The width test before it prevents a division by zero.
    s->Output = (x - s->X1) * (s->Y2 - s->Y1) / width + s->Y1;
  } else {  // X1 = X2 = x: treated as below
    s->Output = low;
  }
}
void Logics_Span_Dispose(void* data) { LogicsFamily_Dispose<Logics_Span>(data); }

// --- AnalogScaler -------------------------------------------------------------

bool Logics_AnalogScaler_ParseCurve(const char* text, std::vector<Logics_CurvePoint>* points) {
  // Cleared before the text is checked, so a missing or empty text leaves no points from an
  // earlier call.
  points->clear();
  if (text == nullptr || text[0] == '\0') return false;
  bool valid = true;
  // The text is a list of x>y pairs separated by semicolons: "0>0;10>100" gives the points (0, 0)
  // and (10, 100).
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string piece(rest.substr(0, end));
    // The last piece has no separator and must empty rest explicitly: npos + 1 wraps to 0, which
    // would return the same text again and never end the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Empty pieces, such as the one in a doubled semicolon, are skipped without making the curve
    // invalid. A text of semicolons alone therefore returns true with no points, which Work has to
    // catch.
    if (piece.empty()) continue;
    Logics_CurvePoint p{};
    // A point that is not two finite numbers would break the ascending order.
    if (std::sscanf(piece.c_str(), "%lf>%lf", &p.x, &p.y) != 2 || !std::isfinite(p.x) || !std::isfinite(p.y)) {
      // Parsing goes on after a bad point, but the false result makes the block reject the whole
      // curve.
      valid = false;
      continue;
    }
    try {
      points->push_back(p);
    } catch (const std::bad_alloc&) {
      // A point lost for want of memory also marks the curve invalid, so that Work reports Error
      // instead of interpolating across the gap.
      valid = false;
    }
  }
  // Sorted once, not by inserting each point in place: a document with a long
  // curve must not cost n squared steps at load. The sort is stable, so of
  // points with the same x the first in the text is the one kept.
  const auto byX = [](const Logics_CurvePoint& a, const Logics_CurvePoint& b) { return a.x < b.x; };
  std::stable_sort(points->begin(), points->end(), byX);
  const auto sameX = [](const Logics_CurvePoint& a, const Logics_CurvePoint& b) { return a.x == b.x; };
  // unique compares neighbours only, so it depends on the sort before it. Afterwards x rises
  // strictly, which the search and the division in Work rely on. For "5>10;5>20" the point (5, 10)
  // stays and the result is false.
  const auto kept = std::unique(points->begin(), points->end(), sameX);
  if (kept != points->end()) {
    valid = false;
    points->erase(kept, points->end());
  }
  return valid;
}

int Logics_AnalogScaler_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_AnalogScaler>(block, {.GetOutputPtr = Logics_AnalogScaler_GetOutputPtr,
                                                               .GetInputPtr = Logics_AnalogScaler_GetInputPtr,
                                                               .Work = Logics_AnalogScaler_Work,
                                                               .Dispose = Logics_AnalogScaler_Dispose});
  if (s == nullptr) return -1;
  if (Logics_TextInitParam(&s->Curve, block, "Curve") != 0) return -1;
  // Parsed once here, so that a run only has to search the finished points. The result is
  // inverted: 1 means the curve must not be used.
  s->curveInvalid = Logics_AnalogScaler_ParseCurve(Logics_Text(&s->Curve), &s->points) ? 0 : 1;
  return 0;
}
int Logics_AnalogScaler_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_ScalerOutputs, data, kind, pin, out);
}
int Logics_AnalogScaler_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_ScalerInputs, data, kind, pin, out);
}
void Logics_AnalogScaler_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_AnalogScaler*>(data);
  if (!LogicsSlot_Connected(s->Input)) return;
  // An invalid curve sets Error on each connected run and leaves Output and the saturation flags
  // untouched.
  if (s->curveInvalid != 0) {
    s->Error = 1;
    return;
  }
  // The flags describe the current run only and are cleared first; the branches below then set
  // just the one that applies.
  s->Error = s->SaturatedHigh = s->SaturatedLow = 0;
  const double in = LogicsSlot_Dec(s->Input);
  // NaN has to be stopped here: it fails each comparison in the search and would otherwise come
  // out as SaturatedHigh. The empty check also protects the back() call at the end.
  if (s->points.empty() || std::isnan(in)) {
    s->Error = 1;
    return;
  }
  for (size_t i = 0; i < s->points.size(); ++i) {
    const Logics_CurvePoint& p1 = s->points[i];
    // Looks for the first point at or above the input, which is the upper end of the segment to
    // interpolate.
    if (!(p1.x >= in)) continue;
    if (i == 0) {
      s->Output = p1.y;
      // An input exactly on the first point is still within the curve; only a smaller one counts
      // as saturated.
      s->SaturatedLow = in != p1.x ? 1 : 0;
      return;
    }
    const Logics_CurvePoint& p0 = s->points[i - 1];
    const double span = p1.x - p0.x;
    if (span == 0) {
      s->Error = 1;
      return;
    }
    // Interpolates between the two neighbours. For (0, 0) and (10, 100) an input of 2.5 gives 0 +
    // 100 * 0.25 = 25; an input equal to p1.x gives the fraction 1 and so the upper point.
    s->Output = p0.y + (p1.y - p0.y) * ((in - p0.x) / span);
    return;
  }
  // Reached only when the input lies above the last point, so the curve is held at its final y. An
  // input equal to that last x was already handled in the loop.
  s->Output = s->points.back().y;
  s->SaturatedHigh = 1;
}
void Logics_AnalogScaler_Dispose(void* data) {
  auto* s = static_cast<Logics_AnalogScaler*>(data);
  // The text is a member of the record, so it has to be released before the record is deleted.
  wString_Dispose(&s->Curve);
  LogicsBlock_DeleteFamily(s);
}

// --- Dewpoint -----------------------------------------------------------------

double Logics_Dewpoint_Compute(double temperature, double humidity) {
  // The logarithm below has no finite value at zero humidity, so zero and negative readings return
  // 0 early.
  if (humidity <= 0) return 0;
  // Humidity is in percent and temperature in degrees Celsius. For 20 and 50, gamma is -0.693 +
  // 1.340 = 0.647 and the result is about 9.26. At 100 percent the logarithm is 0 and the formula
  // gives back the temperature.
  const double gamma = std::log(humidity / 100) + k_MagnusB * temperature / (temperature + k_MagnusC);
  return k_MagnusC * gamma / (k_MagnusB - gamma);
}

int Logics_Dewpoint_Initialize(LogicsBlock* block) {
  // This block reads no parameters, so creating the record with its callbacks is the whole
  // initialisation.
  return Logics_NewPlain<Logics_Dewpoint>(block, {.GetOutputPtr = Logics_Dewpoint_GetOutputPtr,
                                                  .GetInputPtr = Logics_Dewpoint_GetInputPtr,
                                                  .Work = Logics_Dewpoint_Work,
                                                  .Dispose = Logics_Dewpoint_Dispose});
}
int Logics_Dewpoint_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_DewpointOutputs, data, kind, pin, out);
}
int Logics_Dewpoint_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_DewpointInputs, data, kind, pin, out);
}
void Logics_Dewpoint_Work(void* data, int32_t, double) {
  auto* d = static_cast<Logics_Dewpoint*>(data);
  // Both readings are needed. With either one unconnected, Output keeps its last value.
  if (!LogicsSlot_Connected(d->Temperature) || !LogicsSlot_Connected(d->Humidity)) return;
  d->Output = Logics_Dewpoint_Compute(LogicsSlot_Dec(d->Temperature), LogicsSlot_Dec(d->Humidity));
}
void Logics_Dewpoint_Dispose(void* data) { LogicsFamily_Dispose<Logics_Dewpoint>(data); }
