// The lines' names (names.ini) as tool tips on the labels that show their numbers: the window has
// no room for them in its layout, and a tip changes none of it.

#include "form1.h"

#include "assembly/life_cycle.h"
#include "core/line_names.h"
#include "messages.h"

#include <QLabel>
#include <QString>

namespace quarn {

namespace {

// The name above the label's own tip, both as text: a name never becomes markup.
void addNameTip(QWidget* widget, const std::string& name)
{
    if (!widget || name.empty())
        return;
    QString tip = QStringLiteral("<p><b>%1</b></p>").arg(QString::fromStdString(name).toHtmlEscaped());
    if (const QString own = widget->toolTip(); !own.isEmpty())
        tip += QStringLiteral("<p>%1</p>").arg(own.toHtmlEscaped());
    widget->setToolTip(tip);
}

}  // namespace

void Form1::showLineNames()
{
    // A refused line is named as quarnd logs it; the other names are shown all the same.
    QString refused;
    for (const std::string& problem : life_->namesProblems())
        refused += QString::fromStdString("names: " + problem + "; the line is left out.\n");
    if (!refused.isEmpty())
        showNotice(this, refused.trimmed());
    const LineNames names = state_.names.get();
    for (int i = 0; i < 8; ++i) {
        addNameTip(lblBit[i], names.outputs[i]);
        addNameTip(lblIn[i], names.triggers[i]);
    }
    for (int k = 0; k < 5; ++k)
        addNameTip(lblInput[k], names.inputs[k]);
    addNameTip(lblAna1Capt, names.analogIn[0]);
    addNameTip(lblAna2Capt, names.analogIn[1]);
    addNameTip(lblAnaOut1Capt, names.analogOut[0]);
    addNameTip(lblAnaOut2Capt, names.analogOut[1]);
    addNameTip(lblCtr1Capt, names.counters[0]);
    addNameTip(lblCtr2Capt, names.counters[1]);
}

}  // namespace quarn
