// The Qt Charts classes that the workbench's headers name, declared ahead. Qt 5 keeps them in
// the namespace QtCharts; Qt 6 keeps them beside the rest of Qt, and QtCharts::<class> names
// them there too, so that the same source builds with both.
#ifndef KAVREL_WORKBENCH_CHART_CLASSES_H
#define KAVREL_WORKBENCH_CHART_CLASSES_H

#include <QtCharts/qchartglobal.h>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
QT_BEGIN_NAMESPACE
class QBarCategoryAxis;
class QBarSet;
class QChart;
class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
QT_END_NAMESPACE

namespace QtCharts {
using QT_PREPEND_NAMESPACE(QBarCategoryAxis);
using QT_PREPEND_NAMESPACE(QBarSet);
using QT_PREPEND_NAMESPACE(QChart);
using QT_PREPEND_NAMESPACE(QChartView);
using QT_PREPEND_NAMESPACE(QDateTimeAxis);
using QT_PREPEND_NAMESPACE(QLineSeries);
using QT_PREPEND_NAMESPACE(QValueAxis);
}  // namespace QtCharts
#else
namespace QtCharts {
class QBarCategoryAxis;
class QBarSet;
class QChart;
class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
}  // namespace QtCharts
#endif

#endif
