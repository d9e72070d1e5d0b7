// groupstat's registrars: one per Python-visible function, defined beside
// its kernel and called by the module's start-up in namespace order.  The
// files that define them include this; the kernels' own headers do not.
#pragma once

#include "frame/bind/module.hpp"

namespace tovan::groupstat {

void define_get_detection_rate(Module& m);
void define_get_detection_rate_and_fold_change(Module& m);
void define_get_detection_rate_and_fold_change_and_pareto_candidates(Module& m);
void define_groupby_getnnz_csc(Module& m);
void define_groupby_getnnz_csc_for_gene_subset(Module& m);
void define_groupby_getnnz_and_total_csc_for_gene_subset(Module& m);
void define_groupby_getnnz_csr(Module& m);
void define_groupby_getnnz_csr_for_gene_subset(Module& m);
void define_groupby_getnnz_and_total_csr_for_gene_subset(Module& m);
void define_groupby_sum_csr(Module& m);
void define_groupby_sum_csc(Module& m);
void define_pareto_front(Module& m);

}  // namespace tovan::groupstat
