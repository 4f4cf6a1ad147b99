/*
 * Lays labelled controls out in a grid by moving a cursor of row and pair: a pair takes two
 * columns, label then control, and a full row moves the cursor down. Widgets with a row of their
 * own first close a half-filled one.
 */
#include "app/FormRows.h"

void nameForScreenReaders(Gtk::Widget& widget, const char* accessible) {
  Glib::Value<Glib::ustring> value;
  value.init(Glib::Value<Glib::ustring>::value_type());
  value.set(accessible);
  widget.update_property(Gtk::Accessible::Property::LABEL, value);
}

Gtk::Box& named(Gtk::Label& label, const char* accessible) {
  auto* box = Gtk::make_managed<Gtk::Box>();
  label.set_xalign(0);
  label.set_hexpand(true);
  box->append(label);
  nameForScreenReaders(*box, accessible);
  return *box;
}

FormRows::FormRows(Gtk::Grid& form, int pairsPerRow) : _form(form), _pairsPerRow(pairsPerRow) {
  _form.set_row_spacing(6);
  _form.set_column_spacing(12);
}

void FormRows::add(const char* label, Gtk::Widget& widget) {
  auto* text = Gtk::make_managed<Gtk::Label>(label);
  text->set_xalign(0);
  // A long label takes two lines rather than the width of the form.
  text->set_wrap(true);
  text->set_max_width_chars(20);
  _form.attach(*text, 2 * _pair, _row);
  // With two pairs to a row, the second (_pair 1) has its label in column 2 and its control in
  // column 3.
  _form.attach(widget, 2 * _pair + 1, _row);
  nameForScreenReaders(widget, label);
  if (++_pair == _pairsPerRow) endRow();
}

void FormRows::addWide(Gtk::Widget& widget) {
  if (_pair > 0) endRow();
  _form.attach(widget, 0, _row, 2 * _pairsPerRow);
  endRow();
}

void FormRows::addUnder(Gtk::Widget& widget) {
  if (_pair > 0) endRow();
  _form.attach(widget, 1, _row);
  endRow();
}

void FormRows::endRow() {
  ++_row;
  _pair = 0;
}
