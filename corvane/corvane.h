// corvane: converts a directory of magnetometer text files into wqf datasets.
//
// The conversion core (library corvane_core), what wqftool shares with
// corvane: text and file utilities (text.h); one conversion pipeline, from
// an input opened once to the dataset moved into place (pipeline.h), with
// the run's pool of threads (pool.h) and the block reader of the formats'
// line readers (blocks.h); and corvane's own input format (text_input.h).
// The program's own declarations are in program.h.
#pragma once

#include "converter/blocks.h"
#include "converter/pipeline.h"
#include "converter/pool.h"
#include "converter/text.h"
#include "formats/text.h"
