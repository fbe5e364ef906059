#include "appicon.h"
#include "form1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    application.setWindowIcon(appIcon());

    const std::unique_ptr<TForm1> Form1 = TForm1::CreateForm();
    Form1->show();
    application.exec();
    return 0;
}
