#pragma once
// The frame every console dialog of interactive provisioning shares: an info
// interface whose getters return the entered values, plus the show cycle
// with the OK callback the caller hands in.
namespace ProvisionClientLib {

// A dialog's face as its implementation sees it. Show stores the callback in
// onOk (the previous one is released) and runs the dialog: 1 when the
// operator saved, 0 when the operator cancelled or input ended.
template <class Info, class OnOkFunc = typename Info::OnOkFunc_t>
class IDialogBase : public Info {
public:
    using OnOkFunc_t = OnOkFunc;

    virtual int Show(OnOkFunc_t callback) = 0;

    OnOkFunc_t onOk;
};

}  // namespace ProvisionClientLib
