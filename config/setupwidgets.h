// setupwidgets: the small pieces the configuration program's setup forms are
// built from: named edit fields that take the suite's bytes, labels that focus
// their field by their mnemonic, and the flat-file grid (one fixed title row,
// whole rows selected, nothing edited in place, the last column filling the
// width, each column wide enough for its title and typical values).
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include <QString>

#include "config/setupedits.h"
#include "gui/colwidths.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

// SetupEdit and EditText come from setupedits.h.
void SetEditText(QLineEdit* edit, const std::string& text);
// A label whose mnemonic focuses buddy.
QLabel* BuddyLabel(const QString& caption, QWidget* buddy);

QTableWidget* SetupGrid(QWidget* parent, const char* name, const std::vector<TColumnText>& columns);
// Sets one row's cells (the row must exist).
void SetGridRow(QTableWidget* grid, int row, const std::vector<std::string>& cells);
// The selected row (from 0), or -1.
int SelectedGridRow(const QTableWidget* grid);
// The list windows' arrangement: the grid taking the width, its buttons stacked
// at its right. parent (may be null) gets the layout.
QHBoxLayout* GridWithButtons(QWidget* parent, QTableWidget* grid, std::initializer_list<QPushButton*> buttons);
