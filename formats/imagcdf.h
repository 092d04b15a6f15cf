// ImagCDF 1.2, INTERMAGNET's CDF files of geomagnetic time series:
//
//   GeomagneticVectorTimes     TIME_TT2000, the start of each sample period
//   GeomagneticScalarTimes     the same, for S and G when they are written
//   GeomagneticField<E>        DOUBLE per element E (X Y Z H D E V I F S G),
//                              99999.0 for a missing sample, with FIELDNAM,
//                              UNITS, FILLVAL, VALIDMIN, VALIDMAX, DEPEND_0,
//                              DISPLAY_TYPE and LABLAXIS
//   global attributes          FormatDescription "INTERMAGNET CDF Format",
//                              FormatVersion "1.2", Title, IagaCode,
//                              ElementsRecorded, PublicationLevel,
//                              PublicationDate, ObservatoryName, Latitude,
//                              Longitude, Elevation, Institution,
//                              VectorSensOrient, StandardLevel, Source, ...
//
// Files are named [iaga]_[date-time]_[publication level].cdf (1.2: the
// date-time as fine as the samples, naq_20020120_000000_1.cdf for seconds)
// or [iaga]_[date-time]_[cadence]_[level].cdf (1.3: the date-time of the
// period, naq_20020120_pt1s_1.cdf). An import keeps the global attributes
// in the dataset's comment as notes "imagcdf.NAME: value", from which an
// export writes the same attributes again.
#pragma once

#include <string>

#include "converter/pipeline.h"
#include "formats/format.h"

namespace formats::imagcdf {

bool detect(const input_file& input);
std::string dataset_path(const std::string& out_dir, const std::string& name);
conversion_end convert(input_file& input, const std::string& base, const convert_options& options, convert_result& result);
bool is_current(input_file& input, const iwqf& d, const convert_options& options);
export_result export_samples(series_channels& src, const span& s, const export_settings& settings);
// The format's row of the table.
const format& row();

}   // namespace formats::imagcdf
