#pragma once
// The similarity coefficient of a search call, from the keyword arguments metric, alpha and beta
// that the search entry points share.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "common/similarity.h"

namespace coefficients {

namespace py = pybind11;

/// Tanimoto, Dice or Tversky(alpha, beta) for metric "tanimoto", "dice" or "tversky". alpha and
/// beta are given (as numbers) for Tversky only. Throws std::invalid_argument (ValueError) for
/// an unknown metric, missing or superfluous weights and weights Tversky refuses.
inline Similarity fromArguments(const std::string& metric, const py::object& alpha, const py::object& beta,
                                const char* what) {
    const bool weighted = !alpha.is_none() || !beta.is_none();
    if (metric == "tanimoto" || metric == "dice") {
        if (weighted)
            throw std::invalid_argument(std::string(what) + ": alpha and beta are weights of metric \"tversky\", not \"" +
                                        metric + "\"");
        return metric == "tanimoto" ? Similarity::tanimoto() : Similarity::dice();
    }
    if (metric == "tversky") {
        if (alpha.is_none() || beta.is_none())
            throw std::invalid_argument(std::string(what) + ": metric \"tversky\" needs both alpha and beta");
        return Similarity::tversky(alpha.cast<double>(), beta.cast<double>());
    }
    throw std::invalid_argument(std::string(what) + ": unknown metric \"" + metric +
                                "\"; use \"tanimoto\", \"dice\" or \"tversky\"");
}

}  // namespace coefficients
