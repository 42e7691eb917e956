package catalog;

import java.io.StringReader;
import java.io.StringWriter;
import javax.xml.XMLConstants;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.transform.OutputKeys;
import javax.xml.transform.Transformer;
import javax.xml.transform.TransformerFactory;
import javax.xml.transform.dom.DOMSource;
import javax.xml.transform.stream.StreamResult;
import javax.xml.transform.stream.StreamSource;
import javax.xml.validation.SchemaFactory;
import javax.xml.xpath.XPathFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/**
 * A program with a real program's start-up: it checks a small catalog against
 * its schema, queries it and turns it into a report with a stylesheet, which
 * loads a few thousand classes of the JDK's XML libraries for very little work.
 */
public class Catalog {
  static final String SCHEMA =
      "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
          + "<xs:element name='catalog'><xs:complexType><xs:sequence>"
          + "<xs:element name='item' maxOccurs='unbounded'><xs:complexType>"
          + "<xs:attribute name='name' type='xs:string'/>"
          + "<xs:attribute name='price' type='xs:decimal'/>"
          + "</xs:complexType></xs:element></xs:sequence></xs:complexType></xs:element></xs:schema>";

  static final String STYLESHEET =
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
          + "<xsl:output method='text'/>"
          + "<xsl:template match='/catalog'>"
          + "<xsl:for-each select='item'><xsl:sort select='@price' data-type='number' order='descending'/>"
          + "<xsl:value-of select='@name'/>: <xsl:value-of select='format-number(@price, \"0.00\")'/>"
          + "<xsl:text>&#10;</xsl:text></xsl:for-each>"
          + "</xsl:template></xsl:stylesheet>";

  public static void main(String[] args) throws Exception {
    String[] names = args.length > 0 ? args : new String[] {"lamp", "chair", "table"};
    Document catalog = DocumentBuilderFactory.newInstance().newDocumentBuilder().newDocument();
    Element root = catalog.createElement("catalog");
    catalog.appendChild(root);
    for (int i = 0; i < names.length; i++) {
      Element item = catalog.createElement("item");
      item.setAttribute("name", names[i]);
      item.setAttribute("price", String.valueOf(10 + 7.5 * i));
      root.appendChild(item);
    }

    SchemaFactory.newInstance(XMLConstants.W3C_XML_SCHEMA_NS_URI)
        .newSchema(new StreamSource(new StringReader(SCHEMA)))
        .newValidator()
        .validate(new DOMSource(catalog));
    String total = XPathFactory.newInstance().newXPath().evaluate("sum(/catalog/item/@price)", catalog);

    Transformer report =
        TransformerFactory.newInstance().newTransformer(new StreamSource(new StringReader(STYLESHEET)));
    report.setOutputProperty(OutputKeys.ENCODING, "UTF-8");
    StringWriter text = new StringWriter();
    report.transform(new DOMSource(catalog), new StreamResult(text));
    System.out.print(text);
    System.out.println("total: " + total);
  }
}
