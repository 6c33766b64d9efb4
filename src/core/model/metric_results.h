// The fourteen metric results of one analysis, in metric order: the input of
// the TAS aggregation and the results part of TasScore. Its members are the
// ones the metric table (core/model/metric_table.h) names.
// Thread-safety: plain values.
#pragma once

#include "core/results/cce_result.h"
#include "core/results/ccr_result.h"
#include "core/results/csd_result.h"
#include "core/results/dbo_result.h"
#include "core/results/gar_result.h"
#include "core/results/isr_result.h"
#include "core/results/ldi_result.h"
#include "core/results/obs_result.h"
#include "core/results/rda_result.h"
#include "core/results/shl_result.h"
#include "core/results/srr_result.h"
#include "core/results/tca_result.h"
#include "core/results/tur_result.h"
#include "core/results/vdi_result.h"

namespace kf {

struct MetricResults {
  SrrResult srr;
  LdiResult ldi;
  TcaResult tca;
  TurResult tur;
  CceResult cce;
  RdaResult rda;
  IsrResult isr;
  DboResult dbo;
  VdiResult vdi;
  ShlResult shl;
  CcrResult ccr;
  GarResult gar;
  CsdResult csd;
  ObsResult obs;

  friend bool operator==(const MetricResults&, const MetricResults&) = default;
};

}  // namespace kf
